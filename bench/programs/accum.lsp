(define (r2 a b acc) (if (>= a b) (reverse acc) (r2 (+ a 1) b (cons a acc))))
(define (sum l acc) (if (empty? l) acc (sum (rest l) (+ acc (first l)))))
(println (sum (r2 0 100000 '()) 0))
(exit)
