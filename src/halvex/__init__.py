"""The Halvex GPU scheduling service: client, service, GPU inventory and policies."""

from halvex.client import new_client  # noqa: F401
