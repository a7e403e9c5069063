"""Channel alignment of the accelerator targets."""

# Channels per hardware lane group of each target; a channel count that is a
# multiple of it runs Split and Concat on the device.
_ALIGN = {"k7": 16, "m5": 16, "m6": 16, "j4": 16, "j5": 16, "z8": 32, "z9": 32, "plux": 8}
_DEFAULT_ALIGN = 16


def align_sub_c(ir):
    """The channel alignment of the graph's target platform, a positive integer."""
    return _ALIGN.get(getattr(ir, "npu_target", None), _DEFAULT_ALIGN)
