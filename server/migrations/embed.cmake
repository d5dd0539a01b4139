# Writes the migrations into a source file, so the installed service carries its schema.
# Run with -DSOURCE_DIR=<migrations> -DOUTPUT=<file.cpp>.
file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/[0-9][0-9][0-9]_*.sql)
list(SORT files)
set(body "// Generated from server/migrations/*.sql; edit those.\n#include \"migrations.h\"\n\nnamespace kavro::server {\n\nconst std::vector<Migration>& migrations() {\n  static const std::vector<Migration> list = {\n")
foreach(file ${files})
  string(SUBSTRING ${file} 0 3 number)
  math(EXPR version "${number}")
  file(READ ${SOURCE_DIR}/${file} sql)
  string(APPEND body "    {${version}, \"${file}\", R\"kavro_sql(${sql})kavro_sql\"},\n")
endforeach()
string(APPEND body "  };\n  return list;\n}\n\n}  // namespace kavro::server\n")
# Touch the output only when it changes, so a reconfigure rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL body)
  file(WRITE ${OUTPUT} "${body}")
endif()
