(define (inner k acc) (if (= k 0) acc (inner (- k 1) (append acc "x"))))
(define (outer k acc) (if (= k 0) acc (outer (- k 1) (inner 100 acc))))
(println (outer 100 ""))
(exit)
