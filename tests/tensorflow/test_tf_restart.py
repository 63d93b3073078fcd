"""Restart protocol of a real Keras training program: one child process per run, a real
launcher pipe, a scripted service. Exact bytes, exit statuses, the checkpoint saved before the
message, and each run resuming at the first unfinished epoch with the saved weights."""

import pytest

from tf_kit import CPU, EXIT, G, H, run_program


@pytest.mark.timeout(300)
def test_device_change_and_job_end_resume_like_an_uninterrupted_run(tmp_path):
    reference = run_program(tmp_path / "ref", [None] * 3, CPU)
    assert reference[:2] == (0, b"")

    runs = tmp_path / "job"
    # On G: epochs 0 and 1; epoch 2 is given H: save (next epoch 2), message, exit 0.
    status, data, report = run_program(runs, [G, G, H], G)
    assert (status, data, report["exit"]) == (0, H.encode(), 0)
    assert report["events"] == [["epoch", 0], ["alloc", G], ["epoch", 1], ["alloc", G],
                                ["epoch", 2], ["alloc", H], ["save", 2]]
    # On H: resumes at epoch 2; training ends on a GPU: save, the job-exit message, exit 0.
    status, data, report = run_program(runs, [H], H)
    assert (status, data, report["exit"]) == (0, EXIT.encode(), 0)
    assert report["events"] == [["epoch", 2], ["alloc", H], ["save", 3]]
    # The final run on the CPU: nothing left to train, nothing written.
    status, data, report = run_program(runs, [], CPU, status=EXIT)
    assert (status, data, report["events"]) == (0, b"", [])
    assert report["weights"] == reference[2]["weights"]
    assert sorted(p.name for p in (runs / "ckpts" / "job-1").glob("*.index")) == ["ckpt-1.index",
                                                                                 "ckpt-2.index"]


@pytest.mark.timeout(180)
def test_outside_restart_mode_nothing_is_saved(tmp_path):
    status, data, report = run_program(tmp_path, [G, H, G], CPU, restart=False)
    assert (status, data) == (0, b"")
    assert [e for e in report["events"] if e[0] != "epoch"] == [["alloc", G], ["alloc", H], ["alloc", G],
                                                              ["release"]]
    assert not (tmp_path / "ckpts").exists()
