"""Flat-buffer tables of the accelerator model format."""
