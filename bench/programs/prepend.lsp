(define (range a b) (if (>= a b) '() (cons a (range (+ a 1) b))))
(define (sum l acc) (if (empty? l) acc (sum (rest l) (+ acc (first l)))))
(println (sum (range 0 100000) 0))
(exit)
