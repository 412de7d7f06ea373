# libjpeg-turbo (in plain C, without its SIMD code) and giflib's decoder built from their sources, for a
# build for another system or processor (the windows and arm64 presets). Defines the targets jpeg and gif.
set(jpeg_dir "${COLORRANK_JPEG_SOURCE}")
set(gif_dir "${COLORRANK_GIF_SOURCE}")
if(NOT EXISTS "${jpeg_dir}/jpeglib.h" OR NOT EXISTS "${gif_dir}/gif_lib.h")
  message(FATAL_ERROR "a cross build builds libjpeg-turbo and giflib from their sources: they are not in "
    "${jpeg_dir} and ${gif_dir}. Run tools/install-deps.sh --windows to fetch them.")
endif()

# The settings libjpeg-turbo's own build makes for 8-bit samples, arithmetic decoding and no SIMD.
file(STRINGS "${jpeg_dir}/CMakeLists.txt" version_line REGEX "^set\\(VERSION [0-9.]+\\)")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" VERSION "${version_line}")
string(REPLACE "." ";" version_parts "${VERSION}")
list(GET version_parts 0 major)
list(GET version_parts 1 minor)
list(GET version_parts 2 revision)
math(EXPR LIBJPEG_TURBO_VERSION_NUMBER "${major} * 1000000 + ${minor} * 1000 + ${revision}")
set(JPEG_LIB_VERSION 62)
set(BITS_IN_JSAMPLE 8)
set(D_ARITH_CODING_SUPPORTED ON)
set(MEM_SRCDST_SUPPORTED ON)
set(BUILD colorrank)
set(INLINE "__inline__ __attribute__((always_inline))")
set(THREAD_LOCAL "__thread")
set(CMAKE_PROJECT_NAME libjpeg-turbo)
set(SIZE_T 8)
set(HAVE_BUILTIN_CTZL ON)
set(COPYRIGHT_YEAR "")
set(jpeg_config "${CMAKE_CURRENT_BINARY_DIR}/jpeg_config")
configure_file("${jpeg_dir}/jconfig.h.in" "${jpeg_config}/jconfig.h")
configure_file("${jpeg_dir}/jconfigint.h.in" "${jpeg_config}/jconfigint.h")
configure_file("${jpeg_dir}/jversion.h.in" "${jpeg_config}/jversion.h")
set(CMAKE_PROJECT_NAME colorrank)
set(jpeg_sources jsimd_none.c jaricom.c jdarith.c)
foreach(name capimin capistd ccoefct ccolor cdctmgr chuff cicc cinit cmainct cmarker cmaster comapi cparam
             cphuff cprepct csample ctrans dapimin dapistd datadst datasrc dcoefct dcolor ddctmgr dhuff dicc
             dinput dmainct dmarker dmaster dmerge dphuff dpostct dsample dtrans error fdctflt fdctfst
             fdctint idctflt idctfst idctint idctred quant1 quant2 utils memmgr memnobs)
  list(APPEND jpeg_sources j${name}.c)
endforeach()
list(TRANSFORM jpeg_sources PREPEND "${jpeg_dir}/")
add_library(jpeg STATIC ${jpeg_sources})
target_include_directories(jpeg SYSTEM PUBLIC "${jpeg_dir}" "${jpeg_config}")
target_compile_options(jpeg PRIVATE -w)  # another project's code: its warnings are not ours to fix
set_target_properties(jpeg PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)

add_library(gif STATIC "${gif_dir}/dgif_lib.c" "${gif_dir}/gif_err.c" "${gif_dir}/gifalloc.c"
                       "${gif_dir}/openbsd-reallocarray.c")
target_include_directories(gif SYSTEM PUBLIC "${gif_dir}")
target_compile_options(gif PRIVATE -w)
set_target_properties(gif PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
