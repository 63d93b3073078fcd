"""Tools that estimate what GPU sharing would gain."""
