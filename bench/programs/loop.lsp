(define (loop1 n acc) (if (= n 0) acc (loop1 (- n 1) (+ acc 1))))
(println (loop1 10000000 0))
(exit)
