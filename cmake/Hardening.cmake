# zemo_harden(target): the hardening flags of the shipped library.
function(zemo_harden target)
endfunction()
