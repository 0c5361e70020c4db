"""zeep_support -- what the test clients of the management interface share."""


def unwrap(result):
    """The answer's body; a body of one member stands for that member."""
    try:
        body = result["body"]
    except (KeyError, TypeError, AttributeError):
        body = result
    if hasattr(body, "__values__"):
        values = body.__values__
    elif isinstance(body, dict):
        values = body
    else:
        return body
    if len(values) == 1:
        return list(values.values())[0]
    return body
