"""What is known of a tensor's dimensions: read from an ONNX tensor type, complete or not, and written for
messages.  The graph object and shape inference both take them from here."""


def type_dims(tensor_type):
    """The dimensions of an ONNX tensor type: ints, dimension names (`dim_param`) and
    None for a dimension nothing is known of; None when the type has no shape.
    Names that ONNX's inference makes up for unknown dimensions count as unknown."""
    if not tensor_type.HasField("shape"):
        return None
    out = []
    for d in tensor_type.shape.dim:
        if d.HasField("dim_value") and d.dim_value >= 0:
            out.append(int(d.dim_value))
        elif d.HasField("dim_param") and d.dim_param and not d.dim_param.startswith("unk__"):
            out.append(d.dim_param)
        else:
            out.append(None)
    return out


def is_complete(dims):
    if dims is None:
        return False
    for d in dims:
        if not isinstance(d, int):
            return False
    return True


def format_dims(dims):
    return "[%s]" % ", ".join("?" if d is None else str(d) for d in dims)
