"""The Halvex GPU scheduling service: client, service, GPU inventory and policies."""


def __getattr__(name):
    # The client (and gRPC with it) is loaded on first use of `halvex.new_client`,
    # so that the packages below can be used without it.
    if name == "new_client":
        from halvex.client import new_client
        return new_client
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
