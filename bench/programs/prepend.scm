(define (range a b) (if (>= a b) '() (cons a (range (+ a 1) b))))
(define (sum l acc) (if (null? l) acc (sum (cdr l) (+ acc (car l)))))
(display (sum (range 0 100000) 0))
(newline)
