(define (d n) (if (= n 0) 0 (begin (set 'x n) (+ 1 (d (- n 1))))))
(println (d 100000))
(exit)
