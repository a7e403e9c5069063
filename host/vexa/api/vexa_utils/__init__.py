"""Shape and layout helpers of the rules (one file per family of helpers)."""
from ._squeeze import squeeze_broadcast_dims, gen_gather_for_change_split_shape  # noqa: F401
from ._reshape import seperate_independent_part_for_reshape  # noqa: F401
from ._align import align_sub_c  # noqa: F401
