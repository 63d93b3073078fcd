"""Restart protocol of real Lightning training programs: one child process per run, a real
launcher pipe, a scripted service. Exact bytes, exit statuses, the checkpoint saved before the
release and the message, and the next run resuming from it."""

import os

import pytest

from lightning_kit import CPU, EXIT, G, run_program

CKPT = "checkpoint.ckpt"

# (answers, started on, options, pipe bytes, events)
RUNS = {
    "cpu run gets a GPU at its first epoch": (
        [G], CPU, {}, G, [["start", 0, 0], ["alloc", G], ["write", G]]),
    "batch granularity: the next batch restarts": (
        [G, G], G, {"granularity": "batch"}, G,
        [["start", 0, 0], ["alloc", G], ["alloc", G], ["save", CKPT, 1], ["release"], ["write", G]]),
    "training ends on a GPU": (
        [G], G, {"granularity": "batch", "TEST_EPOCHS": 1, "TEST_BATCHES": 1}, EXIT,
        [["start", 0, 0], ["alloc", G], ["save", CKPT, 1], ["write", EXIT]]),
    "the final run never restarts": (
        [G, G], CPU, {"status": EXIT}, "",
        [["start", 0, 0], ["alloc", G], ["alloc", G], ["save", CKPT, 8]]),
    "in-process mode: a run on the GPU it asked for": (
        [G], G, {"restart": False}, CPU,
        [["start", 0, 0], ["alloc", G], ["save", CKPT, 4], ["release"], ["write", CPU]]),
}


@pytest.mark.timeout(180)
@pytest.mark.parametrize("answers, start, options, message, events", RUNS.values(), ids=RUNS.keys())
def test_one_run(tmp_path, answers, start, options, message, events):
    status, data, report = run_program(tmp_path, answers, start, **options)
    assert data == message.encode()  # the whole message, no terminator
    assert status == 0 and report.get("exit", 0) == 0
    assert report["events"] == events
    saved = any(e[0] == "save" for e in events)
    assert os.path.exists(tmp_path / "ckpts" / "job-1" / CKPT) is saved


@pytest.mark.timeout(300)
def test_restarted_runs_resume_and_match_an_uninterrupted_run(tmp_path):
    reference = run_program(tmp_path / "ref", [None, None], CPU)
    assert reference[:2] == (0, b"") and reference[2]["step"] == 8

    runs = tmp_path / "job"
    # Epoch 0 on the CPU; the GPU comes at epoch 1: save after the trained epoch, release, restart.
    status, data, report = run_program(runs, [None, G], CPU)
    assert (status, data, report["exit"]) == (0, G.encode(), 0)
    assert report["events"][-3:] == [["save", CKPT, 4], ["release"], ["write", G]]
    # On the GPU: resumes at epoch 1; its end hands the GPU back.
    status, data, report = run_program(runs, [G], G)
    assert (status, data) == (0, CPU.encode())
    assert report["events"] == [["start", 1, 4], ["alloc", G], ["save", CKPT, 8], ["release"], ["write", CPU]]
    # On the CPU: nothing is left to train.
    status, data, report = run_program(runs, [], CPU)
    assert (status, data) == (0, b"")
    assert (report["epoch"], report["step"]) == (2, 8)
    assert report["weights"] == reference[2]["weights"]


# Three epochs, the GPU given and taken back at every epoch: (the run's device, the service's
# answers, the pipe message, the trainer's epoch and step when the run starts training).
CHAIN = [
    (CPU, [None, G], G, [0, 0]),  # epoch 0 trained; at epoch 1's start the GPU comes
    (G, [G], CPU, [1, 4]),  # resumed at epoch 1's start; its end gives the GPU back
    (CPU, [G], G, [2, 8]),  # resumed at epoch 1's end; the GPU comes at once
    (G, [G], CPU, [2, 8]),
]


@pytest.mark.timeout(300)
def test_a_chain_of_restarts_at_epoch_starts_and_ends(tmp_path):
    reference = run_program(tmp_path / "ref", [None] * 3, CPU, TEST_EPOCHS=3)
    assert reference[:2] == (0, b"") and reference[2]["step"] == 12
    for start, answers, message, started in CHAIN:
        status, data, report = run_program(tmp_path / "job", answers, start, TEST_EPOCHS=3)
        assert (status, data, report["exit"]) == (0, message.encode(), 0)
        assert report["events"][0] == ["start", *started]
    status, data, report = run_program(tmp_path / "job", [], CPU, TEST_EPOCHS=3)
    assert (status, data, report["epoch"], report["step"]) == (0, b"", 3, 12)
    assert report["weights"] == reference[2]["weights"]
