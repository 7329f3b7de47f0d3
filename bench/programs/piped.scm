(load "load-data.scm")
(display (car v19999))
(newline)
