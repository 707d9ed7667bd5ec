# The build identity compiled into kel_base: the project version and the commit
# (hash and time) of the checkout, regenerated on every build so a new commit is
# picked up without reconfiguring; the header is rewritten only when it changes.
# Without git (a tarball build) the hash is "unknown" and the commit time comes
# from SOURCE_DATE_EPOCH (else 0). The build epoch is SOURCE_DATE_EPOCH or 0.
set(KEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(kel_build_identity
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUT=${KEL_GENERATED_DIR}/base/build_identity.h -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/build_identity_gen.cmake
  BYPRODUCTS ${KEL_GENERATED_DIR}/base/build_identity.h
  VERBATIM)
add_dependencies(kel_base kel_build_identity)
target_include_directories(kel_base PRIVATE ${KEL_GENERATED_DIR})
# Keep the record object in every program that links the process base.
target_link_options(kel_base INTERFACE "LINKER:--undefined=kel_build_order_record")
