# The public headers' comments as Doxygen documentation: a comment line before a declaration
# documents it; a comment after a member on its line documents that member. The file's opening
# comment (before #pragma once) stays a plain comment.
/^#pragma once/,$ {
  # Section banners (// ---- Scenes ----) stay plain comments.
  /^[[:space:]]*\/\/ ----/b
  s|^\([[:space:]]*\)// |\1/// |
  s|^\([[:space:]]*\)//$|\1///|
  s|\([;,{]\)\([[:space:]]*\)// |\1\2///< |
}
# Digit separators (10'000'000), which the manual's C++ parser does not know.
s|\([0-9]\)'\([0-9]\)|\1\2|g
s|\([0-9]\)'\([0-9]\)|\1\2|g
