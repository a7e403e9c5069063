"""Helpers of the rules (in progress)."""


def align_sub_c(*args, **kwargs):
    raise NotImplementedError("align_sub_c")
