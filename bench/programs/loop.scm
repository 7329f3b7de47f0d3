(define (count n acc) (if (= n 0) acc (count (- n 1) (+ acc 1))))
(display (count 10000000 0))
(newline)
