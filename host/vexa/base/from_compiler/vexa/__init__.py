"""The model compiler's formats."""
