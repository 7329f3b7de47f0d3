(load "load-data.lsp")
(println (first v19999))
(exit)
