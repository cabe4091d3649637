# Every third-party library, found once; components link the imported targets they need.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED MODULE)
find_package(mongoc-1.0 REQUIRED)
find_package(PahoMqttCpp REQUIRED)
# The tests and benchmarks only; the package builds the programs without them.
if(ROWLARK_TESTS OR ROWLARK_BENCH)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  # Debian's cpp-httplib is a compiled library; its pkg-config entry also carries the build's defines.
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
find_package(prometheus-cpp CONFIG REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
# gRPC's locks are absl's; the programs set their lock-order checking (see src/main.cpp).
pkg_check_modules(ABSL_SYNC REQUIRED IMPORTED_TARGET absl_synchronization)
# The engine asks ICU, which V8 takes its local time zone from, for the zone's name.
pkg_check_modules(ICU_I18N REQUIRED IMPORTED_TARGET icu-i18n)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
# The service manager's notification protocol (Type=notify, the watchdog).
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# V8 from Debian's libnode (installed under /usr, or unpacked into .deps/libnode by scripts/setup
# where apt refuses it). Headers and library must come from the same prefix: a Node.js from another
# source may leave its own, newer V8 headers in /usr/include/node without a libnode beside them.
function(_rowlark_find_v8 prefix)
  unset(V8_INCLUDE_DIR CACHE)
  unset(V8_LIBRARY CACHE)
  find_path(V8_INCLUDE_DIR v8.h PATHS "${prefix}/include/node" NO_DEFAULT_PATH)
  find_library(V8_LIBRARY NAMES node libnode.so.108
    PATHS "${prefix}/lib/x86_64-linux-gnu" "${prefix}/lib" NO_DEFAULT_PATH)
endfunction()
_rowlark_find_v8("${ROWLARK_V8_PREFIX}")
set(_v8_unpacked "${PROJECT_SOURCE_DIR}/.deps/libnode/root/usr")
if(NOT (V8_INCLUDE_DIR AND V8_LIBRARY) AND EXISTS "${_v8_unpacked}/include/node/v8.h")
  message(STATUS "V8: nothing usable under ${ROWLARK_V8_PREFIX}; using ${_v8_unpacked}")
  _rowlark_find_v8("${_v8_unpacked}")
endif()
if(V8_INCLUDE_DIR AND V8_LIBRARY)
  add_library(rowlark_v8 INTERFACE)
  target_include_directories(rowlark_v8 SYSTEM INTERFACE "${V8_INCLUDE_DIR}")
  get_filename_component(_v8_libdir "${V8_LIBRARY}" DIRECTORY)
  target_link_libraries(rowlark_v8 INTERFACE "${V8_LIBRARY}" Threads::Threads)
  target_link_options(rowlark_v8 INTERFACE "-Wl,-rpath,${_v8_libdir}")
  # The embedder must see V8's object layout exactly as the library was built (pointer compression,
  # Smi width), or the first isolate aborts. node's config.gypi records how it was built.
  set(_v8_defs "")
  if(EXISTS "${V8_INCLUDE_DIR}/config.gypi")
    file(READ "${V8_INCLUDE_DIR}/config.gypi" _v8_gypi)
    if(_v8_gypi MATCHES "'v8_enable_pointer_compression': 1")
      list(APPEND _v8_defs V8_COMPRESS_POINTERS V8_COMPRESS_POINTERS_IN_ISOLATE_CAGE V8_31BIT_SMIS_ON_64BIT_ARCH)
    elseif(_v8_gypi MATCHES "'v8_enable_31bit_smis_on_64bit_arch': 1")
      list(APPEND _v8_defs V8_31BIT_SMIS_ON_64BIT_ARCH)
    endif()
    if(_v8_gypi MATCHES "'v8_enable_sandbox': 1")
      list(APPEND _v8_defs V8_SANDBOX V8_ENABLE_SANDBOX)
    endif()
  endif()
  if(_v8_defs)
    target_compile_definitions(rowlark_v8 INTERFACE ${_v8_defs})
  endif()
  # libnode is built without RTTI: UBSan's vptr check would fail on its objects (its inline
  # templates bind to our instrumented copies), so code that links it goes without that check.
  if(ROWLARK_SANITIZE AND NOT ROWLARK_SANITIZE STREQUAL "thread")
    target_compile_options(rowlark_v8 INTERFACE -fno-sanitize=vptr)
  endif()
  message(STATUS "V8: ${V8_LIBRARY} (definitions: ${_v8_defs})")
  set(ROWLARK_HAVE_V8 ON)
else()
  message(WARNING "V8 not found under ${ROWLARK_V8_PREFIX}; run scripts/setup")
  set(ROWLARK_HAVE_V8 OFF)
endif()
