(define (inner k acc) (if (= k 0) acc (inner (- k 1) (string-append acc "x"))))
(define (outer k acc) (if (= k 0) acc (outer (- k 1) (inner 100 acc))))
(display (outer 100 ""))
(newline)
