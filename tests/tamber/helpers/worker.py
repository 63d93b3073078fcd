"""A torchrun worker for the launcher tests: joins a gloo group, records itself and sleeps."""

import os
import time

import torch.distributed as dist

import events

dist.init_process_group("gloo")
events.record("worker", rank=dist.get_rank(), ppid=os.getppid())
dist.barrier()
time.sleep(60)
