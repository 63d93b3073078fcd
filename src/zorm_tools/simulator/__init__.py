"""Simulation of many jobs over a scheduling policy."""
