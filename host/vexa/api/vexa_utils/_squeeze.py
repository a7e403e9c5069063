"""Helpers of the rules (in progress)."""


def squeeze_broadcast_dims(*args, **kwargs):
    raise NotImplementedError("squeeze_broadcast_dims")


def gen_gather_for_change_split_shape(*args, **kwargs):
    raise NotImplementedError("gen_gather_for_change_split_shape")
