m =
    a { $x }
    .attr = { -t } { "\u00e9" }
-t = T
# c
bad line
