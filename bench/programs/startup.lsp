(println 1)
(exit)
