# cmake -DMODEL=<onnx file> -DDEST=<models folder> -P write_manifest.cmake
# Copies the speech model into the worker's models folder and writes the manifest naming it.
get_filename_component(name "${MODEL}" NAME)
file(MAKE_DIRECTORY "${DEST}")
file(COPY_FILE "${MODEL}" "${DEST}/${name}" ONLY_IF_DIFFERENT)
file(SIZE "${DEST}/${name}" bytes)
file(SHA256 "${DEST}/${name}" digest)
file(WRITE "${DEST}/silero-manifest.json"
  "{\"file\":\"${name}\",\"bytes\":${bytes},\"sha256\":\"${digest}\"}\n")
