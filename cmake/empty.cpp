// An empty unit: what a test unit keeps when its sources moved into a combined unit.
