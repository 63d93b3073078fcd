"""The job identity that a launcher hands its child: variable names and getters, read at each call."""

import os

ENVKEY_JOB_UUID = "TVK_JOB_UUID"
# The job's secret token from CreateJob: every later call of the job carries it.
ENVKEY_JOB_TOKEN = "TVK_JOB_TOKEN"


def get_inherited_job_id():
    return os.environ.get(ENVKEY_JOB_UUID, "")


def get_inherited_job_token():
    return os.environ.get(ENVKEY_JOB_TOKEN, "")
