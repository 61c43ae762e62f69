# Every library comes from a Debian package that scripts/setup installs.
# zkt_provides_headers names the headers each link target stands for, so that
# the layering test can hold every folder's declared dependencies to its
# #include lines; a new library gets its line here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(TBB REQUIRED)
zkt_provides_headers(TBB::tbb tbb/ oneapi/)
find_package(nlohmann_json 3 REQUIRED)
zkt_provides_headers(nlohmann_json::nlohmann_json nlohmann/)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
zkt_provides_headers(OpenSSL::Crypto openssl/)
find_package(LibXml2 REQUIRED)
zkt_provides_headers(LibXml2::LibXml2 libxml/)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
zkt_provides_headers(PkgConfig::PCRE2 pcre2.h)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
zkt_provides_headers(PkgConfig::RE2 re2/)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
zkt_provides_headers(PkgConfig::ZSTD zstd.h zstd_errors.h)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
zkt_provides_headers(PkgConfig::ISAL isa-l)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
zkt_provides_headers(PkgConfig::LZ4 lz4)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
zkt_provides_headers(PkgConfig::BROTLIDEC brotli/decode.h)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
zkt_provides_headers(PkgConfig::BROTLIENC brotli/encode.h)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
zkt_provides_headers(PkgConfig::XXHASH xxhash.h)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
zkt_provides_headers(PkgConfig::LIBZIP zip.h zipconf.h)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
zkt_provides_headers(PkgConfig::POPPLER_CPP poppler-)
# zlib, libbz2 and liblzma are linked statically: the copy inside the program
# is the fallback when the system library cannot be loaded at run time
# (core/compression/native_compression.h), hidden from the dynamic symbol
# table by core/compression's --exclude-libs.
find_library(ZKT_ZLIB_STATIC NAMES libz.a REQUIRED)
zkt_provides_headers(${ZKT_ZLIB_STATIC} zlib.h zconf.h)
find_library(ZKT_BZIP2_STATIC NAMES libbz2.a REQUIRED)
zkt_provides_headers(${ZKT_BZIP2_STATIC} bzlib.h)
find_library(ZKT_LZMA_STATIC NAMES liblzma.a REQUIRED)
zkt_provides_headers(${ZKT_LZMA_STATIC} lzma.h lzma/)
