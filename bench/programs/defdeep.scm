(define x 0)
(define (d n) (if (= n 0) 0 (begin (set! x n) (+ 1 (d (- n 1))))))
(display (d 100000))
(newline)
