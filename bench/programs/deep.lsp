(define (c n) (if (= n 0) 0 (+ 1 (c (- n 1)))))
(println (c 100000))
(exit)
