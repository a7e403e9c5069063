"""Shape and layout helpers of the rules (one file per family of helpers)."""
from ._squeeze import squeeze_broadcast_dims, gen_gather_for_change_split_shape  # noqa: F401
from ._reshape import seperate_independent_part_for_reshape  # noqa: F401
from ._align import align_sub_c  # noqa: F401
from ._layout import (calc_shape_map, squeeze_same, get_equivalent_perm_for_reshape,  # noqa: F401
                      get_equivalent_perm_for_tp, const_shape_fillup, get_elemwise_const,
                      elemwise_const_map, reshape_unchanged_on_axis, get_op_type_around_node,
                      gen_gather_for_rs_tp_rs)
from ._inputs import get_input_paths, get_input_img, preprocess_input  # noqa: F401
