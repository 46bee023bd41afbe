// brisel: the in-house utility library.
