# dadared_console_lib(out_root)
#
# Copies the flowchart drawing library (LogicFlow's UMD bundle, which defines
# the global `Core`, and its style sheet) from node_modules into
# <out_root>/plugin/frameplugin/frame/spa/lib/, so that the console's page
# files can embed it. scripts/setup installs node_modules with `npm ci`.
# Without it the build still succeeds (with a warning); the console then
# cannot draw flowcharts.
function(dadared_console_lib out_root)
  set(dist ${PROJECT_SOURCE_DIR}/node_modules/@logicflow/core/dist)
  set(lib ${out_root}/plugin/frameplugin/frame/spa/lib)
  if(EXISTS ${dist}/index.min.js AND EXISTS ${dist}/index.css)
    # configure_file re-runs the configuration when the package changes.
    configure_file(${dist}/index.min.js ${lib}/logic-flow-2x.js COPYONLY)
    configure_file(${dist}/index.css ${lib}/logic-flow-2x.css COPYONLY)
  else()
    message(WARNING "node_modules/@logicflow/core is missing (run scripts/setup): "
                    "the console is built without its flowchart library")
  endif()
endfunction()
