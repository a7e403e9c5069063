"""Formats shared with the model compiler."""
