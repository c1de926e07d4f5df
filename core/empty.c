/* libqorv.so carries no code of its own; everything comes from qorv_static. */
