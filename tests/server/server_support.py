"""Helpers of the service's tests."""


def held_once(holds):
    """The hold intervals (gpu, begin, end) by GPU, once it is checked that no GPU was held
    by two jobs at once (judged from the clients' own records)."""
    by_gpu = {}
    for gpu, begin, end in holds:
        by_gpu.setdefault(gpu, []).append((begin, end))
    for gpu, spans in by_gpu.items():
        spans.sort()
        for (_, end), (begin, _) in zip(spans, spans[1:]):
            assert end <= begin, f"{gpu} held twice at once"
    return by_gpu
