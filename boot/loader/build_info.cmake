# Writes the banner's build line source: cmake -DOUT=FILE -DWHO=USER@HOST -P build_info.cmake
string(TIMESTAMP when "%a %b %d %H:%M:%S UTC %Y" UTC)
file(WRITE ${OUT}.tmp
  "// Generated at build time: who built the loader, where and when.\n"
  "#include \"do_dloader/build_info.h\"\n"
  "namespace ldr {\n"
  "const char build_who[] = \"${WHO}\";\n"
  "const char build_date[] = \"${when}\";\n"
  "}  // namespace ldr\n")
file(RENAME ${OUT}.tmp ${OUT})
