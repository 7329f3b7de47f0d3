(load "rebind-data.scm")
(display (car v))
(newline)
