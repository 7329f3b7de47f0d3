(load "rebind-data.lsp")
(println (first v))
(exit)
