"""zorvane: a persistent vector-and-graph memory in one file, on zorvane_core."""
