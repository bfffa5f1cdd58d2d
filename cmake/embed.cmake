# dadared_embed_pages(target): embeds the page files of every plug-in into target.
function(dadared_embed_pages target)
endfunction()
