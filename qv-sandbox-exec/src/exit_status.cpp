// Placeholder translation unit; the launcher's modules land beside it.
