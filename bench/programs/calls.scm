(define (c n) (if (= n 0) 0 (if (> n 0) (+ 1 (c (- n 1))) 0)))
(display (c 1000000))
(newline)
