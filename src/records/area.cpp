// Area library anchor; the area's sources live beside it.
