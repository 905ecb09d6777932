# toolkit_gui: the application object and the controls.
