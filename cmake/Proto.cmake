# Compiles every schema under proto/ into two libraries: vyrproto holds the
# messages and needs only the protobuf runtime; vyrprotogrpc holds the gRPC
# stubs of the schemas that declare a service. Import paths are relative to
# proto/, so "vyr_launcher/launcher.proto" imports as written in the schemas.
set(VYR_PROTO_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/proto)
set(VYR_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/proto)
file(GLOB_RECURSE VYR_PROTO_FILES CONFIGURE_DEPENDS ${VYR_PROTO_ROOT}/*.proto)
file(MAKE_DIRECTORY ${VYR_PROTO_OUT})

set(VYR_PROTO_MESSAGE_SOURCES)
set(VYR_PROTO_SERVICE_SOURCES)
foreach(proto ${VYR_PROTO_FILES})
  file(RELATIVE_PATH rel ${VYR_PROTO_ROOT} ${proto})
  string(REGEX REPLACE "\\.proto$" "" stem ${rel})
  set(messages ${VYR_PROTO_OUT}/${stem}.pb.cc ${VYR_PROTO_OUT}/${stem}.pb.h)
  set(services)
  set(plugin_args)
  file(STRINGS ${proto} service_lines REGEX "^[ \t]*service[ \t]")
  if(service_lines)
    set(services ${VYR_PROTO_OUT}/${stem}.grpc.pb.cc ${VYR_PROTO_OUT}/${stem}.grpc.pb.h)
    set(plugin_args --grpc_out=${VYR_PROTO_OUT} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
  endif()
  add_custom_command(
    OUTPUT ${messages} ${services}
    COMMAND protobuf::protoc --proto_path=${VYR_PROTO_ROOT} --cpp_out=${VYR_PROTO_OUT} ${plugin_args} ${proto}
    DEPENDS ${proto} protobuf::protoc
    COMMENT "Generating code from ${rel}"
    VERBATIM)
  list(APPEND VYR_PROTO_MESSAGE_SOURCES ${messages})
  list(APPEND VYR_PROTO_SERVICE_SOURCES ${services})
endforeach()

add_library(vyrproto STATIC ${VYR_PROTO_MESSAGE_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(vyrproto PUBLIC ${VYR_PROTO_OUT})
target_link_libraries(vyrproto PUBLIC protobuf::libprotobuf)
set_target_properties(vyrproto PROPERTIES AUTOMOC OFF AUTORCC OFF)

add_library(vyrprotogrpc STATIC ${VYR_PROTO_SERVICE_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty.cpp)
target_link_libraries(vyrprotogrpc PUBLIC vyrproto gRPC::grpc++)
set_target_properties(vyrprotogrpc PROPERTIES AUTOMOC OFF AUTORCC OFF)
