(define (c n) (if (= n 0) 0 (if (> n 0) (+ 1 (c (- n 1))) 0)))
(println (c 1000000))
(exit)
