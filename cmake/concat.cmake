# cmake -DOUT=file -DPARTS="a|b|c" -P concat.cmake : joins the parts into OUT, one newline between.
string(REPLACE "|" ";" PARTS "${PARTS}")
file(WRITE ${OUT}.tmp "")
foreach(p IN LISTS PARTS)
  file(READ ${p} content)
  file(APPEND ${OUT}.tmp "${content}\n")
endforeach()
file(RENAME ${OUT}.tmp ${OUT})
