"""Helpers of the rules (in progress)."""


def seperate_independent_part_for_reshape(*args, **kwargs):
    raise NotImplementedError("seperate_independent_part_for_reshape")
