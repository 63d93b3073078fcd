"""Client library: allocators that share GPUs through the Halvex service."""
